# pathfold target
